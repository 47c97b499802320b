"""The local service: fakes of every remote peer of the client, run as one
separate process. Tests and the demo start it with ``python -m ozpeer``.

Fakes register themselves with :func:`ozpeer.registry.fake`; each gets the
shared :class:`ozpeer.registry.State` (TLS material, request log, scripts) and
may add admin routes.
"""
