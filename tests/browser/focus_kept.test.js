'use strict';
// No keyboard action leaves the focus on the page's body: the table of focus_table.js at
// 1280 px, light (focus_kept_narrow.test.js runs it at 760 px, dark).

require('./focus_table').focusTable('focus_kept', 1280, 'light');
