// Ipopt's C types, read off its callback signatures.
//
// The header spells them differently across releases: older ones make Bool
// an int and take option names as char*, newer ones use bool and deprecate
// Index and Number in favour of ipindex and ipnumber. The callback types
// exist in every release, so the parameter types are taken from them and our
// code compiles, without deprecation warnings, against either header.
#pragma once

#include <IpStdCInterface.h>

#include <cstddef>
#include <tuple>
#include <type_traits>

namespace tuvex {

namespace ipopt_detail {
template <class>
struct CallbackTraits;
template <class Result, class... Args>
struct CallbackTraits<Result (*)(Args...)> {
  using result = Result;
  template <std::size_t kPosition>
  using argument = std::tuple_element_t<kPosition, std::tuple<Args...>>;
};
using EvalF = CallbackTraits<Eval_F_CB>;  // (n, x, new_x, obj_value, user_data)
}  // namespace ipopt_detail

using IpoptBool = ipopt_detail::EvalF::result;
using IpoptIndex = ipopt_detail::EvalF::argument<0>;
using IpoptNumber = std::remove_pointer_t<ipopt_detail::EvalF::argument<1>>;
using IpoptUserData = ipopt_detail::EvalF::argument<4>;

}  // namespace tuvex
