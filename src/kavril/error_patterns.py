"""Texts for what device CLIs and shells print when they refuse a command or
a configuration line: the kind "error", beside the host texts.

    import re
    from kavril.error_patterns import PLATFORMS, patterns

    re.search(patterns.invalid_input, "% Invalid input detected at '^' marker.\\n")
    PLATFORMS["junos"]        # the default set and Junos's broader texts

Written from the platforms' published error lists and vendors' documents.
The platforms disagree, and a text that is safe on one fires on another's
ordinary output (a Huawei "Error:" is a Junos log's word), so `patterns` holds
only the texts safe everywhere: each anchored at a line's start, most of them
the whole message. PLATFORMS maps a platform to the default set and its
broader texts; PLATFORM gives each text's platform, FIXTURES the lines it was
written for (as printed, without their line feed).

Every text starts at a line's start, after the carriage returns that clean
mode keeps there (bash writes one before a command's first line), and
matches a complete line only, up to its line feed ("(?=\\n)"): the
Watcher reports a pattern once per line, the first time it matches, so that
a text that fired on a line still arriving would hold only its head. An
error line is followed by a prompt, so it always ends; a last line without a
line feed is not one.
"""

from kavril.utils import AttributeDict as _AttributeDict

__all__ = ["ALL", "FIXTURES", "KINDS", "PLATFORM", "PLATFORMS", "patterns"]

# (name, platform, text, fixture lines); the default set first.
_DEFAULT = [
    # IOS, IOS-XE, IOS-XR and NX-OS under the caret line; ASA puts "ERROR: " before it.
    ("invalid_input", "ios", r"^\r*(?:ERROR: )?% Invalid input detected at '\^' marker\. *(?=\n)",
     ["% Invalid input detected at '^' marker.", "ERROR: % Invalid input detected at '^' marker."]),
    # EOS, alone or with the token it stopped at or the mode it needs.
    ("eos_invalid_input", "eos", r"^\r*% Invalid input(?: \(.*\))? *(?=\n)",
     ["% Invalid input", "% Invalid input (at token 1: 'foo')", "% Invalid input (privileged mode required)"]),
    ("incomplete_command", "ios", r"^\r*% Incomplete command\.? *(?=\n)",
     ["% Incomplete command.", "% Incomplete command"]),
    # IOS quotes what was typed; EOS does not.
    ("ambiguous_command", "ios", r"^\r*% Ambiguous command(?::  *\".*\")? *(?=\n)",
     ['% Ambiguous command:  "sh i"', "% Ambiguous command"]),
    # NX-OS, for a command of a feature not enabled too.
    ("invalid_command_marker", "nxos", r"^\r*% Invalid command at '\^' marker\. *(?=\n)",
     ["% Invalid command at '^' marker."]),
    # IOS's exec mode takes an unknown word for a host to telnet to.
    ("unknown_command", "ios", r"^\r*% Unknown command\b.*(?=\n)",
     ["% Unknown command or computer name, or unable to find computer address", "% Unknown command."]),
    ("invalid_parameter", "nxos", r"^\r*% Invalid parameter(?: detected at '\^' marker\.)? *(?=\n)",
     ["% Invalid parameter detected at '^' marker.", "% Invalid parameter"]),
    ("unavailable_command", "eos", r"^\r*% Unavailable command(?: \(.*\))? *(?=\n)",
     ["% Unavailable command (not supported on this hardware platform)", "% Unavailable command"]),
    # Junos, under its caret line.
    ("syntax_error", "junos", r"^\r*syntax error(?:\.|, expecting .*)? *(?=\n)",
     ["syntax error.", "syntax error, expecting <command>.", "syntax error"]),
    ("junos_unknown_command", "junos", r"^\r*unknown command\. *(?=\n)", ["unknown command."]),
    # Junos's refusals of a commit, a load or an operational command.
    ("error_message", "junos", r"^\r*error: .*(?=\n)",
     ["error: configuration check-out failed", "error: commit failed: (statements constraint check failed)"]),
    # VRP writes "Error:" with a space after the colon or without, by release.
    ("huawei_unrecognized_command", "huawei", r"^\r*Error: ?Unrecognized command found at '\^' position\. *(?=\n)",
     ["Error: Unrecognized command found at '^' position.", "Error:Unrecognized command found at '^' position."]),
    ("huawei_wrong_parameter", "huawei", r"^\r*Error: ?Wrong parameter found at '\^' position\. *(?=\n)",
     ["Error: Wrong parameter found at '^' position.", "Error:Wrong parameter found at '^' position."]),
    ("huawei_incomplete_command", "huawei", r"^\r*Error: ?Incomplete command found at '\^' position\. *(?=\n)",
     ["Error:Incomplete command found at '^' position.", "Error: Incomplete command found at '^' position."]),
    ("comware_unrecognized_command", "comware", r"^\r*% Unrecognized command found at '\^' position\. *(?=\n)",
     ["% Unrecognized command found at '^' position."]),
    # VyOS indents what it says under the command.
    ("vyos_invalid_command", "vyos", r"^\r* *Invalid command: .*(?=\n)",
     ["  Invalid command: [foo]", "Invalid command: show foo"]),
    ("vyos_set_failed", "vyos", r"^\r* *Set failed *(?=\n)", ["  Set failed", "Set failed"]),
    ("vyos_commit_failed", "vyos", r"^\r* *Commit failed *(?=\n)", ["Commit failed"]),
    ("routeros_bad_command", "routeros", r"^\r*bad command name \S+ \(line \d+ column \d+\) *(?=\n)",
     ["bad command name foo (line 1 column 1)"]),
    ("routeros_no_such_item", "routeros", r"^\r*no such item(?: \(.*\))? *(?=\n)", ["no such item", "no such item (4)"]),
    # bash (-bash as a login shell, "line N" from a script) and zsh.
    ("command_not_found", "linux",
     r"^\r*(?:(?:[\w.+/-]+: (?:line \d+: )?)?[^\s:]+: command not found|zsh: command not found: \S+) *(?=\n)",
     ["-bash: foo: command not found", "bash: line 1: foo: command not found", "foo: command not found",
      "zsh: command not found: foo"]),
]

# The broader texts, each safe only on its own platform.
_BROADER = [
    # IOS's other refusals: "% Error..." and "ERROR:" (some releases print
    # only those), a subsystem's "% X Error:", and the messages of
    # particular commands.
    ("ios_error", "ios", r"^\r*(?:% ?Error\b|ERROR: |% \S+ ?(?:Error|Informational): ).*(?=\n)",
     ["% Error opening tftp://192.0.2.1/x (Timed out)", "%Error: no such file", "ERROR: Permission denied",
      "% BGP Error: bad neighbor"]),
    ("ios_refused", "ios",
     r"^\r*(?:% Invalid\b|% Bad (?:mask|secret)\b|% \S+ overlaps with \S|Command authorization failed"
     r"|Command [Rr]ejected\b|%SNMP agent not enabled|% ?IPv6 routing not enabled"
     r"|% General session commands not allowed under the address family|% .*\bnot found\b"
     r"|%You must disable VTPv1 and VTPv2).*(?=\n)",
     ["% Invalid IP address", "% Bad mask 0xFFFFFF00 for address 192.0.2.1", "% 192.0.2.0 overlaps with Vlan10",
      "Command authorization failed.", "Command rejected: Bad VLAN list", "%SNMP agent not enabled",
      "% IPv6 routing not enabled", "% Interface not found"]),
    # NX-OS starts its refusals with "% " and a word, or "ERROR:".
    ("nxos_error", "nxos",
     r"^\r*(?:% \w|ERROR: |Error: |.*\bat '\^' marker\.|.*[Dd]uplicate sequence number|.*please specify sequence number"
     r"|[Cc]annot apply (?:non-existing acl policy|ACL to an interface)|No corresponding .* configured"
     r"|.*sufficient free entries are not available in tcam).*(?=\n)",
     ["% Permission denied for the role", "ERROR: Cannot apply ACL to an interface that is a port-channel member",
      "Syntax error while parsing 'foo' at '^' marker.", "Duplicate sequence number",
      "No corresponding vrf configured"]),
    ("iosxr_error", "iosxr",
     r"^\r*(?:% ?Error\b|% ?This command is not authorized|% ?Failed to commit\b|% ?Bad secret|!!% "
     r"|.*show configuration failed \[inheritance\]).*(?=\n)",
     ["% Failed to commit one or more configuration items during a pseudo-atomic operation. All changes made "
      "have been reverted. Please issue 'show configuration failed [inheritance]' from this session to view "
      "the errors", "% This command is not authorized", "!!% Invalid argument: bad value"]),
    ("eos_error", "eos",
     r"^\r*(?:% (?:Error\b|Cannot commit\b|Duplicate sequence number|Subnet \S+ overlaps|Prefix length must be less than"
     r"|More than \d+ OSPF instance|Cannot change mode|User not present|Invalid\b)"
     r"|Maximum number of pending sessions has been reached).*(?=\n)",
     ["% Error: no such interface", "% Cannot commit: session aborted", "% Duplicate sequence number",
      "% Subnet 192.0.2.0/24 overlaps with existing subnet of Ethernet1", "% Invalid port range 5-1",
      "Maximum number of pending sessions has been reached"]),
    ("junos_error", "junos",
     r"^\r*(?:.*' is ambiguous\.|.*\b(?:No valid completions|missing mandatory argument|invalid numeric value"
     r"|syntax error|unknown command)\b).*(?=\n)",
     ["'sh' is ambiguous.", "  No valid completions", "error: missing mandatory argument: 'name'",
      "invalid numeric value: 'x'", "  unknown command."]),
    # VRP's "Error:" (and CloudEngine's "% Error:", "Error[N]:"), whatever follows.
    ("huawei_error", "huawei", r"^\r*(?:% ?)?Error(?:\[\d+\])?: ?.*(?=\n)",
     ["Error: The specified interface does not exist.", "Error[1]: Failed to apply the configuration.",
      "% Error: Too many parameters found at '^' position.", "Error:Too many parameters found at '^' position."]),
    ("comware_refused", "comware",
     r"^\r*% (?:Incomplete command|Too many parameters|Wrong parameter|Ambiguous command) found at '\^' position\. *(?=\n)",
     ["% Incomplete command found at '^' position.", "% Too many parameters found at '^' position.",
      "% Wrong parameter found at '^' position.", "% Ambiguous command found at '^' position."]),
    ("vyos_refused", "vyos",
     r"^\r* *(?:Delete failed|Invalid value\b|Ambiguous command\b|Incomplete command\b"
     r"|Need to specify the config node to set\b|Failed to generate committed config\b"
     r"|Configuration path: .* is not valid).*(?=\n)",
     ["  Delete failed", "Invalid value", "  Configuration path: [interfaces foo] is not valid",
      "Failed to generate committed config", "Need to specify the config node to set"]),
    ("routeros_refused", "routeros",
     r"^\r*(?:invalid value for \S|syntax error \(line \d+ column \d+\)|expected end of command \(line \d+ column \d+\)"
     r"|failure: |input does not match any value of ).*(?=\n)",
     ["invalid value for argument address", "syntax error (line 1 column 5)",
      "expected end of command (line 1 column 9)", "failure: already have such address"]),
    # What a shell, or a program it runs, says when it refuses a command line.
    ("linux_refused", "linux",
     r"^\r*[\w.+/-]+:(?: .*:)? (?:not found|No such file or directory|Permission denied|invalid option -- '.'"
     r"|unrecognized option '.*'|syntax error\b.*|Operation not permitted) *(?=\n)",
     ["sh: 1: foo: not found", "ls: cannot access 'x': No such file or directory",
      "grep: /var/log/syslog: Permission denied", "ls: invalid option -- 'y'",
      "bash: syntax error near unexpected token `)'"]),
]

PLATFORM = {name: platform for name, platform, _, _ in _DEFAULT + _BROADER}
FIXTURES = {name: tuple(lines) for name, _, _, lines in _DEFAULT + _BROADER}

patterns = _AttributeDict({name: text for name, _, text, _ in _DEFAULT})

# Every text, the default set first.
ALL = _AttributeDict({name: text for name, _, text, _ in _DEFAULT + _BROADER})

PLATFORMS = {
    platform: _AttributeDict({**patterns, **{name: text for name, own, text, _ in _BROADER if own == platform}})
    for platform in ("ios", "nxos", "iosxr", "eos", "junos", "huawei", "comware", "vyos", "routeros", "linux")
}

KINDS = dict.fromkeys(ALL, "error")
