// Holds the XML platform for the whole run of the suite, as daqfetch and
// the simulator hold it for their whole life, so that every parser object
// meets a platform that is already up and stays up after it.
#include <gtest/gtest.h>

#include "kor5_xml.h"
#include "kor5_xml_sax.h"

namespace {

class HeldXmlPlatform : public ::testing::Environment {
 public:
  void SetUp() override {
    ASSERT_FALSE(kor5_xml_platform_hold());
    users_ = kor5_xml_platform_users();
  }
  // Every parser object of the suite gave its own hold back.
  void TearDown() override {
    EXPECT_EQ(kor5_xml_platform_users(), users_);
    kor5_xml_platform_unhold();
  }

 private:
  int users_ = 0;
};

::testing::Environment* const kHeld = ::testing::AddGlobalTestEnvironment(new HeldXmlPlatform);

}  // namespace
