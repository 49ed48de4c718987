"""`progress=True` in a Jupyter notebook: a bar in the cell's output, updated in place, where a
terminal gets a line on stderr (DESIGN.md, "Progress"). The extension asks progress_bar() for
one when stderr is no terminal, and hands it each report's fraction and counts."""

from __future__ import annotations

import html
import sys


def _shell():
    """The running IPython kernel's shell, or None: IPython is looked at only where the program
    already imported it (a notebook's kernel has), so a plain program imports nothing here."""
    ipython = sys.modules.get("IPython")
    if ipython is None:
        return None
    try:
        shell = ipython.get_ipython()
    except Exception:
        return None
    return shell if shell is not None and getattr(shell, "kernel", None) is not None else None


def progress_bar():
    """A bar drawn in the current cell's output, or None outside a notebook's kernel: a widget
    where ipywidgets can be imported, else an HTML display that Jupyter updates in place."""
    if _shell() is None:
        return None
    try:
        import ipywidgets
    except ImportError:
        return HtmlBar()
    return WidgetBar(ipywidgets)


class HtmlBar:
    """An HTML <progress> element and the counts beside it, in one display updated in place."""

    def __init__(self):
        from IPython.display import HTML, display
        self._html = HTML
        # The last report's fraction and counts, which a stopped bar keeps.
        self._fraction, self._text = None, ""
        self._handle = display(HTML(self._markup(None, "", "running")), display_id=True)

    @staticmethod
    def _markup(fraction, text, state):
        # A <progress> without a value is drawn as a bar that runs on its own: right while the
        # whole is unknown and the work runs, wrong once it stopped, which then draws none.
        if fraction is not None:
            bar = f'<progress value="{fraction:.4f}" max="1"></progress> '
        elif state == "running":
            bar = "<progress></progress> "
        else:
            bar = ""
        return (f'<div class="velqor-progress velqor-progress-{state}">velqor '
                f'{bar}{html.escape(text)}</div>')

    def update(self, fraction, text, finished):
        if finished and fraction is None:
            fraction = 1.0
        self._fraction, self._text = fraction, text
        self._handle.update(self._html(self._markup(fraction, text,
                                                    "done" if finished else "running")))

    def close(self):
        """The work failed or was stopped: the bar stays where it came, with its last counts,
        marked so."""
        text = f"{self._text}, stopped" if self._text else "stopped"
        self._handle.update(self._html(self._markup(self._fraction, text, "stopped")))


class WidgetBar:
    """An ipywidgets bar and a label with the counts."""

    def __init__(self, widgets):
        from IPython.display import display
        self._bar = widgets.FloatProgress(value=0.0, min=0.0, max=1.0, description="velqor")
        self._label = widgets.Label(value="")
        display(widgets.HBox([self._bar, self._label]))

    def update(self, fraction, text, finished):
        if fraction is not None:
            self._bar.value = fraction
        elif finished:
            self._bar.value = 1.0
        self._label.value = text
        if finished:
            self._bar.bar_style = "success"

    def close(self):
        self._bar.bar_style = "danger"
        self._label.value = (self._label.value + ", stopped").lstrip(", ")
