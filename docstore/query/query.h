#pragma once
// The query engine of docstore: filters, projections, sorts, updates and aggregation.
#include "docstore/query/compare.h"
#include "docstore/query/env.h"
#include "docstore/query/error.h"
#include "docstore/query/expression.h"
#include "docstore/query/matcher.h"
#include "docstore/query/pipeline.h"
#include "docstore/query/projection.h"
#include "docstore/query/sort.h"
#include "docstore/query/update.h"
