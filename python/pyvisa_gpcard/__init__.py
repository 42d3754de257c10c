"""PyVISA backend for gpcard: ``pyvisa.ResourceManager('@gpcard')``.

``'PATH@gpcard'`` uses the library at PATH.  Resources: ``GPIB0::N::INSTR``
(N a primary address, 0 to 30) and ``GPIB0::INTFC``.
"""
from .highlevel import VISA_STATUS, GpcardVisaError, GpcardVisaLibrary, visa_status

#: What PyVISA looks for in a backend package.
WRAPPER_CLASS = GpcardVisaLibrary

__version__ = "1.0.0"
__all__ = ["WRAPPER_CLASS", "GpcardVisaLibrary", "GpcardVisaError", "VISA_STATUS", "visa_status"]
