// The page's script is one function: its state stays private and only the
// handlers named below are put on the global object.
(function () {
'use strict';
