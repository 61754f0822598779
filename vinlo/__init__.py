"""vinlo: the columnar file format (reading, writing and migrating vinlo files).

The functions, the writer class VinloWriter and the exception VinloError live
in vinlo.vinlo_native; the repository's FORMAT.md describes the file format.
Batches of rows are tolvek Morsels. __version__ is that of the installed
distribution, the same as tolvek.__version__.
"""

# The vector library, and with it the shared host runtime, loads first.
from tolvek import __version__ as __version__
