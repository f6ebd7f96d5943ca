// The window-manager close helper shared with the web view tests.
#include "../webview/xclose.cpp"
