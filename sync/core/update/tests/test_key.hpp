// The tests' own feed key pair "s1": the seed 01 02 ... 20 and its public
// half. Never built into the program; the test engine and the tests trust it
// through the test-only key setting. Constants, safe from any thread.
#pragma once

#include <string_view>

namespace zu::sync::update_test {

inline constexpr std::string_view kTestPublicKey = "ebVWLo/mVPlAeLES6KmLp5AfhTrmlb7X4OORC60ElmQ=";

}  // namespace zu::sync::update_test
