// The tests' own update-feed key pair: the seed 01 02 ... 20 and its public
// half. Never built into a program; test programs and tests trust it through
// each updater's test-only key setting. Constants, safe from any thread.
#pragma once

#include <string_view>

namespace zu::update::testing {

inline constexpr std::string_view kTestPublicKey = "ebVWLo/mVPlAeLES6KmLp5AfhTrmlb7X4OORC60ElmQ=";

}  // namespace zu::update::testing
