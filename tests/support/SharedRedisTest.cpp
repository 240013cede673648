/*
 * Defines the fixture's shared server pointer, null until SetUpTestSuite runs.
 */
#include "tests/support/SharedRedisTest.h"

namespace qorvane_test {

RedisServer* SharedRedisTest::s_redis = nullptr;

}  // namespace qorvane_test
