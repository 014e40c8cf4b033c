"""Stand-in host framework of the zarnith research platform.

``gid`` is the data gateway; the framework itself is ``zarnith.korvane``.
"""

from zarnith._gateway import Gateway

gid = Gateway()
