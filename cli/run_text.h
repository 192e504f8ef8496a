// The text velmora-cli run prints for a run's answer: the rows, grid, hops and
// verdict of the result view, laid out in columns. Every text comes from the
// view as the window and the report page show it.
#pragma once

#include <iosfwd>

#include "app/views.h"

namespace velmora::cli {

void PrintRunView(std::ostream& out, const app::RunView& v);

}  // namespace velmora::cli
