#!/usr/bin/env python3
"""Fails on any identifier spelled snake_case_ in the C++ files named on stdin: a class's own data members are
camelBack_ (peersMu_), and only they end in '_'. String literals and character constants are skipped, so a
text such as "listen_port=" stays allowed; comments are checked, as they name members."""
import re
import sys

PIECE = re.compile(r'''(?:u8|u|U|L)?R"([^()\\ ]{0,16})\((?:.|\n)*?\)\1"'''  # raw string
                   r'''|"(?:\\.|[^"\\\n])*"'''                              # string
                   r"""|(?<![0-9A-Za-z_])'(?:\\.|[^'\\\n])+'"""              # character (not 1'000)
                   r'''|[A-Za-z_][A-Za-z0-9_]*''')                          # identifier or word
SNAKE = re.compile(r'[a-z][a-z0-9]*(?:_[a-z0-9]+)+_$')

bad = 0
for path in sys.stdin.read().split():
    text = open(path, encoding='utf-8').read()
    for m in PIECE.finditer(text):
        if SNAKE.match(m.group(0)):
            line = text.count('\n', 0, m.start()) + 1
            print(f'{path}:{line}: {m.group(0)}: data members are camelBack_')
            bad += 1
sys.exit(1 if bad else 0)
