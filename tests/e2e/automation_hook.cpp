// Linked only into the test build of the program: lets WebDriver drive its web views.
extern "C" bool pvl_automation_enabled() {
    return true;
}
