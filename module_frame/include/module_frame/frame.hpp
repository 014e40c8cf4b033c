// Everything a module file needs.
#pragma once

#include "constants.hpp"
#include "error.hpp"
#include "function.hpp"
#include "module.hpp"
#include "objects.hpp"
#include "ref.hpp"
#include "specialize.hpp"
