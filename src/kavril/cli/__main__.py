import sys

from kavril.cli import main

sys.exit(main())
