#!/usr/bin/python3
# A Qt 5 text-entry window of another process for the display tests, like text_entry_window.cpp:
# a QPlainTextEdit that has the focus, whose whole text is written to the file OUT (replaced
# atomically) once the changes of a burst of input are in. SIGUSR1 empties the text.
#   qt_entry.py OUT
import os
import signal
import sys

from PyQt5.QtCore import QTimer
from PyQt5.QtWidgets import QApplication, QPlainTextEdit

out = sys.argv[1]
app = QApplication(sys.argv[:1])
view = QPlainTextEdit()
view.setWindowTitle("insertion test Qt entry")
view.resize(600, 400)
view.move(200, 150)


def write_out():
    tmp = out + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(view.toPlainText())
    os.replace(tmp, out)


# Once the queued input is handled: a zero timer runs when the event queue is empty.
pending = QTimer()
pending.setSingleShot(True)
pending.setInterval(0)
pending.timeout.connect(write_out)
view.textChanged.connect(pending.start)

cleared = [False]


def on_usr1(*_):
    cleared[0] = True


signal.signal(signal.SIGUSR1, on_usr1)
signal.signal(signal.SIGTERM, lambda *_: app.quit())


def poll_signals():
    if cleared[0]:
        cleared[0] = False
        view.setPlainText("")
        write_out()


# Python runs its signal handlers only while Python code runs.
ticker = QTimer()
ticker.timeout.connect(poll_signals)
ticker.start(50)

view.show()
view.activateWindow()
view.setFocus()
write_out()
sys.exit(app.exec_())
