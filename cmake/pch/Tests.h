// The test programs' shared headers: the tree's own set and the test framework.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Core.h"
