"""Secrets sent in a session, and the masking of what the session shows."""

from kavril import _search

_HIDDEN = "***"


def _moved(position, found, is_end):
    # Where a position of a text lands once the spans `found` read HIDDEN.
    delta = 0
    for start, end in found:
        if position >= end:
            delta += len(_HIDDEN) - (end - start)
        elif position > start:
            return start + delta + (len(_HIDDEN) if is_end else 0)
        else:
            break
    return position + delta


class _Secrets:
    """The texts never shown, as the searched text holds them."""

    def __init__(self, clean):
        self.clean = clean
        self.texts = []  # longest first

    def __bool__(self):
        return bool(self.texts)

    def add(self, data):
        # As the searched text holds it: decoded, and cleaned when the Watcher cleans.
        forms = {data.decode("utf-8", "replace")}
        if self.clean:
            forms.add(_search.clean(data).decode("utf-8", "replace"))
        for form in forms:
            if form and form not in self.texts:
                self.texts.append(form)
        self.texts.sort(key=len, reverse=True)

    def hide(self, text, unfinished=False):
        for secret in self.texts:
            text = text.replace(secret, _HIDDEN)
        if unfinished:
            # An echo cut short: the start of a secret at the end of the line.
            for secret in self.texts:
                start = max(0, len(text) - len(secret) + 1)
                at = text.find(secret[0], start) if secret else -1
                while 0 <= at <= len(text) - 3:
                    if secret.startswith(text[at:]):
                        text = text[:at] + _HIDDEN
                        break
                    at = text.find(secret[0], at + 1)
        return text

    def hide_event(self, event):
        if not self.texts:
            return event
        text, (start, end) = event.text, event.span
        for secret in self.texts:
            found, at = [], text.find(secret)
            while at >= 0:
                found.append((at, at + len(secret)))
                at = text.find(secret, at + len(secret))
            if found:
                start, end = _moved(start, found, False), _moved(end, found, True)
                text = text.replace(secret, _HIDDEN)
        cut = not event.complete or len(text) >= _search.LINE_LIMIT
        hidden = self.hide(text, unfinished=cut)
        # A group may hold a secret too (an echo a pattern captures).
        groups = tuple(group if group is None else self.hide(group, unfinished=cut) for group in event.groups)
        return event._replace(text=hidden, span=(min(start, len(hidden)), min(end, len(hidden))), groups=groups)
