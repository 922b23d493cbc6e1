#pragma once

// The same test cases through fakeadb and through the real adb client: a fixture whose
// constructor takes the base's link runs once for each.
//
//   class MapReceiverOnBase : public ::testing::Test {
//    protected:
//     explicit MapReceiverOnBase(FakeBase::Link link = FakeBase::Link::fakeadb);
//   };
//   using MapReceiverThroughTool = drovane::testing::BothLinks<MapReceiverOnBase>;
//   DROVANE_BOTH_LINKS(MapReceiverThroughTool);
//   TEST_P(MapReceiverThroughTool, UploadsToInternalStorage) { ... }

#include <gtest/gtest.h>

#include "fakebase/fake_base.hpp"

namespace drovane::testing {

template <class Fixture>
class BothLinks : public Fixture, public ::testing::WithParamInterface<FakeBase::Link> {
 protected:
  BothLinks() : Fixture(this->GetParam()) {}
};

inline std::string link_name(const ::testing::TestParamInfo<FakeBase::Link>& info) {
  return info.param == FakeBase::Link::real_adb ? "RealAdb" : "Fakeadb";
}

}  // namespace drovane::testing

#define DROVANE_BOTH_LINKS(suite)                                                                 \
  INSTANTIATE_TEST_SUITE_P(                                                                       \
      , suite,                                                                                    \
      ::testing::Values(::drovane::FakeBase::Link::fakeadb, ::drovane::FakeBase::Link::real_adb), \
      ::drovane::testing::link_name)
