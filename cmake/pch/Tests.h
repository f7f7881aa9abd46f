// The test programs' shared headers: the tree's own set and the test framework.
#include "Core.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
