// A title followed by a question-mark icon that explains it.
import { Tooltip } from 'antd';
import { QuestionCircleOutlined } from '@ant-design/icons';

export function HelpTitle({ title, help }) {
  return (
    <span>
      {title}
      <Tooltip title={help}>
        <QuestionCircleOutlined style={{ marginLeft: 6, color: '#8c8c8c', cursor: 'help' }} aria-label={help} />
      </Tooltip>
    </span>
  );
}
