// GoogleTest, which every test file includes and which costs a small test file most of its
// parse time. Nothing else belongs here: a bigger precompiled header costs more to load than
// it saves for files that do not use it (measured: the standard headers did not pay).
#pragma once

#include <gtest/gtest.h>
