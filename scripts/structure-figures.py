#!/usr/bin/env python3
"""Structure figures of src/: the structs and classes with the most public data members and
the longest functions, largest first. A reading aid, not a gate: the parse is a heuristic
(a function runs from a line at column 0 ending in "{" to the next "}" at column 0; a data
member is a declaration ending in ";" directly inside the type, outside private/protected).

  scripts/structure-figures.py [--top N] [repository]
"""
import os
import re
import sys

NOT_MEMBER = re.compile(r'^\s*(using|typedef|friend|static_assert|template|enum|struct|class|union|public:|private:|protected:|//|#)')


def count_declarators(decl):
    depth, n = 0, 1
    for ch in decl:
        if ch in '<({[':
            depth += 1
        elif ch in '>)}]':
            depth -= 1
        elif ch == ',' and depth == 0:
            n += 1
    return n


def members(path, text):
    out = []
    lines = text.split('\n')
    stack = []  # [name, depth at open, public?, count, line]
    depth = 0
    for i, raw in enumerate(lines):
        line = re.sub(r'//.*', '', raw)
        m = re.match(r'^\s*(?:template\s*<[^>]*>\s*)?(struct|class)\s+([A-Za-z_][\w:]*)[^;{]*\{', line)
        if m and not re.search(r'\benum\b', line):
            stack.append([m.group(2), depth + 1, m.group(1) == 'struct', 0, i + 1])
        elif stack and depth == stack[-1][1]:
            s = line.strip()
            if s in ('public:',):
                stack[-1][2] = True
            elif s in ('private:', 'protected:'):
                stack[-1][2] = False
            elif stack[-1][2] and s.endswith(';') and not NOT_MEMBER.match(s):
                head = re.split(r'[{=]', s, 1)[0]
                if '(' not in head and 'operator' not in head:
                    stack[-1][3] += count_declarators(s.rstrip(';'))
        depth += line.count('{') - line.count('}')
        while stack and depth < stack[-1][1]:
            name, _, _, n, at = stack.pop()
            out.append((n, f'{path}:{at}', name))
    return out


def functions(path, text):
    out = []
    lines = text.split('\n')
    start = None
    for i, line in enumerate(lines):
        if start is None:
            if line and not line[0].isspace() and line.rstrip().endswith('{') and '(' in line and \
               not re.match(r'^(namespace|struct|class|enum|union|extern|template\s*<>?\s*struct)\b', line):
                start = i
        elif line.startswith('}'):
            name = re.search(r'([~\w:]+)\s*\(', lines[start])
            out.append((i - start + 1, f'{path}:{start + 1}', name.group(1) if name else '?'))
            start = None
    return out


def main():
    args = sys.argv[1:]
    top = 10
    if len(args) >= 2 and args[0] == '--top':
        top = int(args[1])
        args = args[2:]
    root = args[0] if args else os.path.join(os.path.dirname(__file__), '..')
    mem, fun = [], []
    for d, _, files in os.walk(os.path.join(root, 'src')):
        for f in sorted(files):
            if not f.endswith(('.cpp', '.hpp')):
                continue
            p = os.path.join(d, f)
            with open(p, encoding='utf-8') as fh:
                text = fh.read()
            rel = os.path.relpath(p, root)
            mem += members(rel, text)
            fun += functions(rel, text)
    print('public data members')
    for n, where, name in sorted(mem, reverse=True)[:top]:
        print(f'  {n:4d}  {name}  {where}')
    print('function lines')
    for n, where, name in sorted(fun, reverse=True)[:top]:
        print(f'  {n:4d}  {name}  {where}')


if __name__ == '__main__':
    main()
