/*
 * Runs every linked GoogleTest case under one global environment, which GoogleTest deletes.
 */
#include "filter_fixture.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new filtertest::ComEnvironment);
    return RUN_ALL_TESTS();
}
