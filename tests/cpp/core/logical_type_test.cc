#include <dlfcn.h>
#include <gtest/gtest.h>

#include <vector>

#include "testing/child_process.h"
#include "testing/sanitizer.h"
#include "tolvek/core/logical_type.h"

namespace {
LogicalType make(uint8_t kind, uint32_t dimension = 0) {
  LogicalType t;
  t.kind = kind;
  t.unit = 3;
  t.offset_minutes = -90;
  t.precision = 18;
  t.scale = 4;
  t.dimension = dimension;
  return t;
}
}  // namespace

TEST(CoreLogicalType, InterningGivesOneAddressPerDistinctDescriptor) {
  const LogicalType a = make(201);
  const LogicalType* first = logical_type_intern(a);
  EXPECT_EQ(logical_type_intern(a), first);

  LogicalType noisy = a;  // reserved bytes are neither compared nor kept
  noisy.reserved[0] = 0xAB;
  noisy.reserved[1] = 0xCD;
  EXPECT_EQ(logical_type_intern(noisy), first);
  EXPECT_EQ(first->reserved[0], 0);
  EXPECT_EQ(first->reserved[1], 0);

  // Every named field, dimension included, tells descriptors apart.
  std::vector<LogicalType> variants(6, a);
  variants[0].kind = 202;
  variants[1].unit = 4;
  variants[2].offset_minutes = 90;
  variants[3].precision = 19;
  variants[4].scale = 5;
  variants[5].dimension = 1;
  for (const LogicalType& v : variants) {
    const LogicalType* p = logical_type_intern(v);
    EXPECT_NE(p, first);
    EXPECT_TRUE(logical_type_same(*p, v));
  }
}

TEST(CoreLogicalType, AddressesStayStableAcrossManyAppends) {
  const LogicalType* early = logical_type_intern(make(210, 1));
  const LogicalType before = *early;
  std::vector<const LogicalType*> later;
  for (uint32_t d = 2; d < 5000; ++d) later.push_back(logical_type_intern(make(210, d)));
  EXPECT_EQ(logical_type_intern(make(210, 1)), early);
  EXPECT_TRUE(logical_type_same(*early, before));
  for (uint32_t d = 2; d < 5000; ++d) EXPECT_EQ(logical_type_intern(make(210, d)), later[d - 2]);
}

TEST(CoreLogicalType, OneRegistryAcrossSeparatelyBuiltSharedObjects) {
  using InternFn = const LogicalType* (*)(const LogicalType*);
  // Loaded privately, as the interpreter loads extension modules.
  void* a = dlopen(CORE_REGISTRY_A, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(a, nullptr) << dlerror();
  void* b = dlopen(CORE_REGISTRY_B, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(b, nullptr) << dlerror();
  auto intern_a = reinterpret_cast<InternFn>(dlsym(a, "registry_intern_a"));
  auto intern_b = reinterpret_cast<InternFn>(dlsym(b, "registry_intern_b"));
  ASSERT_NE(intern_a, nullptr);
  ASSERT_NE(intern_b, nullptr);

  const LogicalType d = make(220, 9);
  const LogicalType* from_a = intern_a(&d);
  EXPECT_EQ(intern_b(&d), from_a);
  const LogicalType e = make(221, 9);  // first interned on the other side
  const LogicalType* from_b = intern_b(&e);
  EXPECT_EQ(intern_a(&e), from_b);
  EXPECT_NE(from_a, from_b);
  // Modules stay loaded: interned pointers must outlive any one user.
}

// A module loaded with RTLD_DEEPBIND, which binds it to its own symbols
// first, shares this program's registry too. In a child, where the module is
// loaded afresh; the sanitizers' runtime refuses RTLD_DEEPBIND.
TEST(CoreLogicalType, OneRegistryWithAModuleLoadedWithDeepBind) {
  if (testing_support::kAddressSanitizer || testing_support::kThreadSanitizer) GTEST_SKIP();
  const auto result = testing_support::run_in_children<int>({[] {
    void* b = dlopen(CORE_REGISTRY_B, RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND);
    if (b == nullptr) return 1;
    auto intern_b = reinterpret_cast<const LogicalType* (*)(const LogicalType*)>(dlsym(b, "registry_intern_b"));
    if (intern_b == nullptr) return 1;
    const LogicalType d = make(222, 9);
    const LogicalType e = make(223, 9);  // first interned on the other side
    return logical_type_intern(d) == intern_b(&d) && intern_b(&e) == logical_type_intern(e) ? 0 : 2;
  }});
  EXPECT_EQ(result[0], std::optional<int>(0)) << "1: not loaded, 2: two registries";
}
