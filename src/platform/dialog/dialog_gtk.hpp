// The GTK dialogs, owned by the window that `owner` gives at each call (none: shown without an owner).
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <memory>

#include "platform/dialog/dialog.hpp"

namespace quorvina::platform {

std::unique_ptr<Dialogs> gtk_dialogs(std::function<GtkWindow*()> owner);

}  // namespace quorvina::platform
