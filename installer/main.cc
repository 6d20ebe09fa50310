// The setup program. The archive of the client travels in its resources ("ZIPRES"/115); the
// start-up checks and the main window that drive the extraction worker come with the window
// kit.
int main() { return 0; }
