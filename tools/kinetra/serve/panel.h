// The operator panel: one page, its script and style inline, built into the
// binary so that a lab PC with no internet shows it whole.
#pragma once

namespace kinetra::serve {

const char *panel_html();

} // namespace kinetra::serve
