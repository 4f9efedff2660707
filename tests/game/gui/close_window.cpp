#include "close_window.hpp"

#include <X11/Xlib.h>

namespace zarvo::test {

bool close_window_of_size(int width, int height) {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        return false;
    }
    Window root = DefaultRootWindow(display);
    Window parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    bool closed = false;
    if (XQueryTree(display, root, &root, &parent, &children, &count) != 0) {
        Atom const protocols = XInternAtom(display, "WM_PROTOCOLS", False);
        Atom const delete_window = XInternAtom(display, "WM_DELETE_WINDOW", False);
        for (unsigned index = 0; index < count && !closed; ++index) {
            XWindowAttributes attributes;
            if (XGetWindowAttributes(display, children[index], &attributes) == 0 ||
                attributes.map_state != IsViewable || attributes.width != width ||
                attributes.height != height) {
                continue;
            }
            XEvent event{};
            event.xclient.type = ClientMessage;
            event.xclient.window = children[index];
            event.xclient.message_type = protocols;
            event.xclient.format = 32;
            event.xclient.data.l[0] = static_cast<long>(delete_window);
            event.xclient.data.l[1] = CurrentTime;
            XSendEvent(display, children[index], False, NoEventMask, &event);
            closed = true;
        }
        XFree(children);
    }
    XFlush(display);
    XCloseDisplay(display);
    return closed;
}

} // namespace zarvo::test
