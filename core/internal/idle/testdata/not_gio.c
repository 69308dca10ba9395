/* Found in place of gio when the tests point the loader at its folder: a
 * library of gio's name without any of its calls. */
int not_gio(void) { return 0; }
