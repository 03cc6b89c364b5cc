"""When the line not yet ended is the prompt: what run(), interrupt() and the
start of a run() after other input take for the far end standing at its
prompt.

- At once: the line, from its start, is one of the prompts the session
  stood at exactly (blanks at either end aside), or the far end's line
  editor reads on it (bracketed paste on: bash, zsh).
- Once the line is quiet (PROMPT_SETTLE without output):
  - the line, from its start, is another mode or path of one of them (the
    prompt's pattern, _prompt);
  - the line ends with one of them exactly, right after other text that
    does not end in a blank (or with bracketed paste on): output without a
    final line feed (printf abc) joins the prompt's line, where "x
    router1#" quotes it;
  - the line is the prompt with its stable part changed and the rest as it
    was, the new stable part a word as the old one is ("core1(config)#"
    after "hostname core1" at "router1(config)#"): so "Enter a value> "
    is no prompt at "router1>".
- A line that merely holds a prompt ("x router1#", "# router1 lab device
  #") is output however long it waits.

Before any of these, in run(), the line must come after the one the
command was typed on (its echo ends with a line feed). Strict (reading
past what is pending before a command), every rule waits for quiet: a
prompt of an earlier command may be followed by more.
"""

from ._core import _READY, PROMPT_SETTLE
from ._prompt import _END, _STABLE

_ENDS = frozenset("$#>%")


def _stable_rest(prompt):
    # (stable part, the rest) of a prompt that has both an end and a stable part.
    end = _END.search(prompt)
    if end is None:
        return None
    stable = _STABLE.match(prompt[:end.start()])
    return None if stable is None else (stable.group(), prompt[stable.end():].rstrip(" \t"))


def standing(core, strict=False):
    """(prompt, start, at_once) for the line not yet ended when the far end
    shows a prompt on it: the prompt as shown, where it starts in the line
    as shown, and whether it counts without quiet. None otherwise."""
    prompts = core.prompts
    if not prompts:
        return None
    line = core.shown()
    bare = line.rstrip(" \t")
    if not bare:
        return None
    if bare[-1] not in _last_characters(core):
        return None
    start = len(line) - len(line.lstrip(" \t"))
    text = bare[start:]
    ready = _READY in core.head
    for prompt in prompts:
        if text == prompt.strip(" \t"):
            return line[start:], start, not strict
    if core.prompt_pattern.search(line):
        return line[start:], start, ready and not strict
    for prompt in prompts:
        own = prompt.strip(" \t")
        if own and bare.endswith(own) and (ready or not bare[:len(bare) - len(own)].endswith((" ", "\t"))):
            at = len(bare) - len(own)
            return line[at:], at, ready and not strict
    parts = _stable_rest(prompts[-1].strip(" \t"))
    if parts is not None and parts[1] and text.endswith(parts[1]):
        stable = text[:len(text) - len(parts[1])]
        if stable != parts[0] and _STABLE.fullmatch(stable):
            return line[start:], start, ready and not strict
    return None


def _last_characters(core):
    # What a line that stands at a prompt ends in, blanks aside.
    return _ENDS | {prompt.rstrip(" \t")[-1:] for prompt in core.prompts} - {""}


def ends(core):
    """The bytes a feed must hold for the line to end as a prompt may (a
    character's last byte): without one, standing() need not look again."""
    return frozenset(character.encode()[-1] for character in _last_characters(core))


def quiet_since(core):
    """When the line not yet ended counts as quiet: PROMPT_SETTLE after the
    last output."""
    return (core.fed or 0.0) + PROMPT_SETTLE
