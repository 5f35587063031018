// Live processes and the real vorlan binary.
#include <gtest/gtest.h>
