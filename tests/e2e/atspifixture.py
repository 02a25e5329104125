"""What the end-to-end tests that read KAVRIXCP the way a screen reader does
share: the accessibility tree of the real panel over AT-SPI.

A test runs its own script again (run_atspi) on an Xvfb display of its own, under
dbus-run-session with a python that has pyatspi (the distribution's, which
may not be the one running the tests); the session bus starts the
accessibility bus and its registry on demand. The panel is told to publish its
tree (QT_LINUX_ACCESSIBILITY_ALWAYS_ON) by PANEL_ENV. On that display,
panel_app finds the panel's application object; walk, find_all, showing and
labelled_by read the tree; select_page and press act as the operator would,
through the objects' own selection and actions; pump lets events arrive.
"""
import os
import shutil
import subprocess
import time

AT_SPI_BUS = "/usr/libexec/at-spi-bus-launcher"
TOOLS = ("Xvfb", "xauth", "dbus-run-session")
PANEL_ENV = {"QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1", "QT_ACCESSIBILITY": "1"}


def atspi_python():
    """A python interpreter that imports pyatspi, or None."""
    for python in ("/usr/bin/python3", shutil.which("python3")):
        if python and os.path.exists(python):
            done = subprocess.run([python, "-c", "import pyatspi"], capture_output=True)
            if done.returncode == 0:
                return python
    return None


def missing_tools():
    """What this machine lacks for an AT-SPI run ([] when nothing)."""
    missing = [tool for tool in TOOLS if shutil.which(tool) is None]
    if not os.path.exists(AT_SPI_BUS):
        missing.append("at-spi2-core")
    if atspi_python() is None:
        missing.append("python3-pyatspi")
    return missing


def run_atspi(script, *args, timeout=180):
    """Runs script --atspi args on an Xvfb display and a session bus of its
    own; gives (exit status, output)."""
    from panelfixture import run_on_display
    return run_on_display(["dbus-run-session", "--", atspi_python(), os.path.abspath(script), "--atspi"]
                          + list(args), timeout=timeout)


# The rest runs on the display, under the python that has pyatspi.

def panel_app(timeout=30):
    """The panel's application object on the accessibility bus."""
    import pyatspi
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        for app in pyatspi.Registry.getDesktop(0):
            if app is not None and app.name == "KAVRIXCP":
                return app
        time.sleep(0.2)
    raise AssertionError("the panel did not show on the accessibility bus")


def walk(node):
    """Every object below node, node first."""
    yield node
    for child in node:
        if child is not None:
            yield from walk(child)


def showing(node):
    import pyatspi
    return node.getState().contains(pyatspi.STATE_SHOWING)


def find_all(root, role=None, predicate=None):
    return [n for n in walk(root) if (role is None or n.getRoleName() == role) and (predicate is None or predicate(n))]


def find_one(root, role, name, timeout=10):
    """The object of role and name below root (waiting for it to appear)."""
    deadline = time.monotonic() + timeout
    while True:
        found = find_all(root, role, lambda n: n.name == name)
        if found:
            return found[0]
        if time.monotonic() > deadline:
            raise AssertionError("no %s %r" % (role, name))
        time.sleep(0.2)


def labelled_by(node):
    """The names of the objects that label node."""
    import pyatspi
    names = []
    for relation in node.getRelationSet():
        if relation.getRelationType() == pyatspi.RELATION_LABELLED_BY:
            names += [relation.getTarget(i).name for i in range(relation.getNTargets())]
    return names


def select_page(app, title):
    """Shows the sheet's page of that title, as a click on its tab does."""
    for tab in find_all(app, "page tab"):
        if tab.name == title:
            press(tab)
            return
    raise AssertionError("no page %r" % title)


def press(button):
    """Presses a button through its own action."""
    action = button.queryAction()
    for i in range(action.nActions):
        if action.getName(i) in ("Press", "press", "click", "Click"):
            action.doAction(i)
            return
    action.doAction(0)


def pump(seconds):
    """Runs the event loop for a while, so that events reach the listeners."""
    from gi.repository import GLib
    context = GLib.MainContext.default()
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if not context.iteration(False):
            time.sleep(0.02)


def shown(app, role, name):
    """The showing object of role and name (a label's trailing colon aside):
    the other pages have buttons of the same names."""
    found = wait_until(lambda: [n for n in find_all(app, role, lambda n: n.name.rstrip(":") == name)
                                if showing(n)], 10, "the %s %s" % (role, name))
    return found[0]


def add_account(app, name, password):
    """On the Users page, shown: fills in an account and presses Add, then
    waits for it in the list."""
    shown(app, "text", "User Name").queryEditableText().setTextContents(name)
    shown(app, "password text", "Password").queryEditableText().setTextContents(password)
    press(shown(app, "push button", "Add"))
    wait_until(lambda: [n for n in find_all(app, "list item") if n.name.startswith(name)], 10,
               "%s in the list" % name)


def wait_until(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        result = predicate()
        if result:
            return result
        pump(0.1)
    raise AssertionError("timed out waiting for %s" % what)
