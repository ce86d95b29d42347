// The simulated station of the item tests, with the test framework.
#pragma once

#include <gtest/gtest.h>

#include "sim_station.h"
