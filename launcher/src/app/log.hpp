#pragma once

// The log writer moved down to base/ so that the game window can use it too.
#include "base/log.hpp"
