// A GoogleTest fixture whose tests share one redis-server, started before
// the suite's first test and stopped after its last.
//
//   class MirrorTest : public qorvane_test::SharedRedisTest { ... };
//   TEST_F(MirrorTest, Writes) { auto c = s_redis->connect(); ... }
#ifndef QORVANE_TESTS_SUPPORT_SHAREDREDISTEST_H
#define QORVANE_TESTS_SUPPORT_SHAREDREDISTEST_H

#include <gtest/gtest.h>

#include "tests/support/RedisServer.h"

namespace qorvane_test {

class SharedRedisTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { s_redis = new RedisServer(); }
    static void TearDownTestSuite() {
        delete s_redis;
        s_redis = nullptr;
    }

    static RedisServer* s_redis;
};

}  // namespace qorvane_test

#endif  // QORVANE_TESTS_SUPPORT_SHAREDREDISTEST_H
