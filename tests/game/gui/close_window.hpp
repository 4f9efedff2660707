#pragma once

// Closing a window of the test's display as its user does: the window manager's delete message.
// Apart from the tests themselves, since Xlib's macros clash with GoogleTest's names.

namespace zarvo::test {

// Sends the delete message to the mapped top-level window whose size is `width` x `height`.
// False when the display holds no such window.
bool close_window_of_size(int width, int height);

} // namespace zarvo::test
