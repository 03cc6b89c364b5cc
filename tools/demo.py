import kavril.patterns as p
print(vars(p.KavrilCorePatterns()))
print(p.patterns)
