#pragma once

// The environment readers moved down to base/ so that the game window can use them too.
#include "base/env.hpp"
