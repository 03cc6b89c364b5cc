"""The steps every session operation yields, which Session drives with
blocking calls and AsyncSession with awaited ones:

    (_READ, seconds)         sent the bytes read (None: nothing yet, b"": the end)
    (_WRITE, data, seconds)  sent how many bytes were written (None: written, not drained in time)
"""

_READ, _WRITE = "read", "write"
