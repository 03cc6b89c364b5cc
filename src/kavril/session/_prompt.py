"""The prompt a session learns: the text it ends on once logged in, watched
for as a pattern of its own."""


def _learn(core, text):
    """Keeps `text`, the prompt as the searched text holds it, as the
    session's prompt."""
    core.prompt = text
