"""A basic database of patterns."""

from kavril.utils import AttributeDict as AttributeDict

# The basic pattern mapping: escape_char, username, password, bad_passwords.
patterns: AttributeDict[str]
__test__: dict[str, object]

class KavrilCorePatterns:
    """The core pattern set, put onto each instance by ``__init__``."""

    useracess: str
    escape_char: str
    username: str
    password: str
    bad_passwords: str
    press_return: str
    press_enter: str
    more_prompt: str
    connection_refused: str
    confirm_prompt: str
    confirm_prompt_y_n: str
    yes_no_prompt: str
    permission_denied: str
    login_incorrect: str
    rommon_prompt: str
    setup_dialog: str
    def __init__(self) -> None: ...
