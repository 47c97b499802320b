#pragma once
// The direct client of one compute cluster's scheduler, one header for each
// concern: the options that say how to reach it (options.hpp), the per-call
// layers (layers.hpp), the connected record (connect.hpp) and one lazy
// operation per remote call (operations.hpp). This header includes them all.

#include "ostrel_zurud/query_scheduler/connect.hpp"
#include "ostrel_zurud/query_scheduler/layers.hpp"
#include "ostrel_zurud/query_scheduler/operations.hpp"
#include "ostrel_zurud/query_scheduler/options.hpp"
