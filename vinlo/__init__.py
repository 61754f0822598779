"""vinlo: the columnar file format (reading, writing and migrating vinlo files)."""

import tolvek  # noqa: F401  (the vector library and the shared host runtime load first)
