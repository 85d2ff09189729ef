// The --showcfg display.
#pragma once

namespace vextrolan {

// Shows the file as written; pass phrases as one "*" per byte unless show_passphrases (root only).
void showConfig(bool show_passphrases);

}  // namespace vextrolan
