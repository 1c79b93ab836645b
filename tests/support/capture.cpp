#include "support/capture.hpp"
