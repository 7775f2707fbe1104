// The three outputs of a report: the page, the JSON and the summary.
#pragma once

#include <ostream>

#include "ReportView.h"

namespace kelm::report {

// One self-contained HTML page: charts as inline SVG, tables, no external
// file; it reads completely without scripts (a small inline script adds
// tooltips).
void WriteHtml(std::ostream &Out, const TReportView &View);
// Every figure of the page as JSON (the schema is in the README).
void WriteJson(std::ostream &Out, const TReportView &View);
// A few lines for a terminal.
void WriteSummary(std::ostream &Out, const TReportView &View);

// "1 h 02 min", "4.2 s", "850 ms".
std::string FormatDuration(int64_t Ms);

} // namespace kelm::report
