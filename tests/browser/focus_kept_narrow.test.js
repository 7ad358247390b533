'use strict';
// No keyboard action leaves the focus on the page's body: the table of focus_table.js in a
// window of one column, 760 px, dark (focus_kept.test.js runs it at 1280 px, light).

require('./focus_table').focusTable('focus_kept_narrow', 760, 'dark');
