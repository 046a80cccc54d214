#pragma once
#include <iosfwd>
#include <string>
#include <vector>

// patchrun --validate: puts each class through creation and freeing, DSP at several sample rates
// and vector sizes, wrong messages and attribute settings. Every check runs in a child process, so
// a crash or a hang is reported as a failure of that check. A class argument may carry creation
// arguments after its name ("samples~ vbuf"); they are used wherever a working instance is needed.
// Prints a summary per class on `out`; returns 0 when nothing failed, 1 otherwise.
int validate_classes(const std::vector<std::string>& specs, std::ostream& out);
