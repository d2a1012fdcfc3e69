/*
 * Checks that the platform types keep their 16-bit Windows sizes.
 */
#include <gtest/gtest.h>

#include "platform/types.h"

TEST(Types, WidthsFollowTheTarget) {
    EXPECT_EQ(sizeof(WORD), 2u);
    EXPECT_EQ(sizeof(UINT), 2u);
    EXPECT_EQ(sizeof(LPARAM), 4u);
    EXPECT_EQ(sizeof(FARPTR), 4u);
}
