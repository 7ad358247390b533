'use strict';
// The rule of the focus, walked over every view and layer of the page (focus_rule.js) at
// 1280 px, light (focus_rule_narrow.test.js walks it at 390 px, dark).

require('./focus_rule').focusRule('focus_rule', 1280, 'light');
