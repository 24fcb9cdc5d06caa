// The heap-held bodies of an item behave as the optional values they replace:
// copies are deep, equality looks at the values, and an item without bodies
// stays small.
#include "zu/pass/records/boxed.hpp"

#include <gtest/gtest.h>

#include "zu/pass/records/item.hpp"

namespace zu::pass {
namespace {

TEST(Boxed, BehavesAsAnOptionalValue) {
  Boxed<LoginData> a;
  EXPECT_FALSE(a);
  EXPECT_TRUE(a == std::nullopt);
  LoginData l;
  l.username = SecretString("ann");
  a = l;
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->username, "ann");

  Boxed<LoginData> b = a;  // a copy of its own
  b->username = SecretString("bob");
  EXPECT_EQ(a->username, "ann");
  EXPECT_FALSE(a == b);
  b = a;
  EXPECT_TRUE(a == b);

  Boxed<LoginData> moved = std::move(b);
  EXPECT_TRUE(moved == a);
  EXPECT_FALSE(b.has_value());

  std::optional<LoginData> none;
  moved = none;
  EXPECT_FALSE(moved);
  moved = std::optional<LoginData>(l);
  EXPECT_EQ(moved.value().username, "ann");
  moved.emplace().password = SecretString("pw");
  EXPECT_EQ(moved->username, "");
  moved = std::nullopt;
  EXPECT_THROW((void)moved.value(), std::bad_optional_access);
}

TEST(Boxed, ItemsCarryOnlyTheBodyTheyHave) {
  static_assert(sizeof(Boxed<IdentityData>) == sizeof(void*));
  EXPECT_LT(sizeof(VaultItem), 512u);
  VaultItem with;
  with.login.emplace().username = SecretString("ann");
  VaultItem copy = with;
  EXPECT_EQ(copy, with);
  copy.login->username = SecretString("bob");
  EXPECT_NE(copy, with);
}

}  // namespace
}  // namespace zu::pass
